-- +goose Up
ALTER TABLE public.events ADD COLUMN device_addr varchar NOT NULL DEFAULT ''::character varying;
ALTER TABLE public.events ADD COLUMN circle_id varchar(50) NOT NULL DEFAULT ''::character varying;
ALTER TABLE public.events ADD COLUMN q5_device_type varchar(50) NOT NULL DEFAULT ''::character varying;
ALTER TABLE public.events ADD COLUMN q5_device_id varchar(50) NOT NULL DEFAULT ''::character varying;
ALTER TABLE public.events ADD COLUMN q5_device_port_id varchar(50) NOT NULL DEFAULT ''::character varying;
ALTER TABLE public.events ADD COLUMN q5_device_name varchar(50) NOT NULL DEFAULT ''::character varying;
ALTER TABLE public.events ADD COLUMN q5_port_device_name varchar(50) NOT NULL DEFAULT ''::character varying;
