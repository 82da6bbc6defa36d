-- +goose Up
ALTER TABLE public.plans_objects ADD COLUMN obj_params jsonb NOT NULL DEFAULT '{}'::jsonb;
ALTER TABLE public.plans_objects ADD COLUMN visual_type varchar(20) NOT NULL DEFAULT ''::character varying;
ALTER TABLE public.plans_objects DROP COLUMN location_x;
ALTER TABLE public.plans_objects DROP COLUMN location_y;
ALTER TABLE public.plans_objects DROP COLUMN icon_name;
ALTER TABLE public.plans_objects DROP COLUMN icon_color;
